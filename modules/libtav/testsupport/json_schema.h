// Checking --json output with a real validator: the document is parsed by
// Python's json module and validated against doc/tav-json.schema.json with the
// jsonschema package (Debian's python3-jsonschema).
#pragma once

#include <string>
#include <vector>

namespace tavtest {

// The schema file in the source tree.
std::string json_schema_path();

// True when text is exactly one JSON document, UTF-8, without duplicate keys,
// that the schema accepts. Otherwise false, with message saying why (the
// validator's best match, or why the text is no document).
bool validate_json_against_schema(const std::string& text, std::string* message);

// The same for several documents with one start of the validator: for each
// text, "" when it is accepted, else why not. Throws when the validator
// cannot run.
std::vector<std::string> schema_refusals(const std::vector<std::string>& texts);

}  // namespace tavtest
