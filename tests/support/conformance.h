// The reference digests of the whole render, as shipped beside the project.
#pragma once

#include <map>
#include <string>

// Name (for example "buffer.f32" or "buffer.f32:second:7") to hex digest. Empty when the
// file cannot be read.
std::map<std::string, std::string> referenceDigests(const std::string& file = "digests.sha256");
