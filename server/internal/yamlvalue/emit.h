#pragma once
// Our own YAML writer. yaml-cpp's emitter writes a text such as "123" or
// "true" unquoted, which would read back as a number or a boolean; this one
// quotes every text that Read would type otherwise, so Read(Emit(v)) == v.

#include <string>

#include "server/internal/yamlvalue/value.h"

namespace tarvio::yamlvalue {

struct EmitOptions {
  bool sort_keys = false;  // mapping keys in byte order of their text form
  int indent = 2;          // spaces per nesting level, at least 2
};

// Block-style YAML ending in a line feed; scalars and empty collections are
// one line ("null\n", "[]\n").
std::string Emit(const Value& value, const EmitOptions& options = {});

// One scalar as it would appear in a document (quoted when needed).
std::string EmitScalar(const Value& value);

}  // namespace tarvio::yamlvalue
