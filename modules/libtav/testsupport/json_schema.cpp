#include "json_schema.h"

#include <stdexcept>

#include <nlohmann/json.hpp>  // the validator's answers

#include "testsupport.h"

namespace tavtest {

namespace {

// Reads the schema (argv[1]) and, from standard input, documents each after a
// line holding its length in bytes; prints one line per document, a JSON
// string: empty when the document is accepted, else why it is refused. One
// start of the validator serves every document a test checks.
constexpr const char* kValidator = R"PY(
import json, sys
import jsonschema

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

def why_refused(data):
    try:
        document = json.loads(data.decode("utf-8"), parse_constant=no_constant,
                              object_pairs_hook=unique_keys)
    except ValueError as error:
        return "not one JSON document: %s" % error
    error = jsonschema.exceptions.best_match(validator_class(schema).iter_errors(document))
    if error is not None:
        return "at %s: %s" % ("/".join(str(p) for p in error.absolute_path), error.message)
    return ""

source = sys.stdin.buffer
while True:
    length = source.readline()
    if not length:
        break
    print(json.dumps(why_refused(source.read(int(length)))))
)PY";

}  // namespace

std::string json_schema_path() { return std::string(source_dir()) + "/doc/tav-json.schema.json"; }

std::vector<std::string> schema_refusals(const std::vector<std::string>& texts) {
  RunOptions options;
  options.input = "";
  for (const std::string& text : texts) *options.input += std::to_string(text.size()) + "\n" + text;
  ToolResult result =
      run_program({"/usr/bin/python3", "-c", kValidator, json_schema_path()}, options);
  std::vector<std::string> refusals;
  size_t pos = 0;
  for (size_t end; (end = result.out.find('\n', pos)) != std::string::npos; pos = end + 1)
    refusals.push_back(nlohmann::json::parse(result.out.substr(pos, end - pos)).get<std::string>());
  if (result.status != 0 || refusals.size() != texts.size())
    throw std::runtime_error("the JSON schema validator failed: " + result.out + result.err);
  return refusals;
}

bool validate_json_against_schema(const std::string& text, std::string* message) {
  std::string why = schema_refusals({text}).at(0);
  if (message != nullptr) *message = why;
  return why.empty();
}

}  // namespace tavtest
