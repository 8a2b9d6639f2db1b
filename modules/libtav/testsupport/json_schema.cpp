#include "json_schema.h"

#include "testsupport.h"

namespace tavtest {

namespace {

// Reads the schema (argv[1]) and the document (standard input); prints why
// the document is refused and exits 1, or exits 0.
constexpr const char* kValidator = R"PY(
import json, sys
import jsonschema

def refuse(why):
    print(why)
    sys.exit(1)

def no_constant(name):
    raise ValueError("not JSON: " + name)

def unique_keys(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise ValueError("duplicate key " + repr(key))
        seen.add(key)
    return dict(pairs)

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
validator_class = jsonschema.validators.validator_for(schema)
validator_class.check_schema(schema)
try:
    text = sys.stdin.buffer.read().decode("utf-8")
    document = json.loads(text, parse_constant=no_constant, object_pairs_hook=unique_keys)
except ValueError as error:
    refuse("not one JSON document: %s" % error)
error = jsonschema.exceptions.best_match(validator_class(schema).iter_errors(document))
if error is not None:
    refuse("at %s: %s" % ("/".join(str(p) for p in error.absolute_path), error.message))
)PY";

}  // namespace

std::string json_schema_path() { return std::string(TAV_SOURCE_DIR) + "/doc/tav-json.schema.json"; }

bool validate_json_against_schema(const std::string& text, std::string* message) {
  RunOptions options;
  options.input = text;
  ToolResult result =
      run_program({"/usr/bin/python3", "-c", kValidator, json_schema_path()}, options);
  if (message != nullptr) *message = result.out + result.err;
  return result.status == 0;
}

}  // namespace tavtest
