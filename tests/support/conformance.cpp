#include "tests/support/conformance.h"

#include <fstream>

std::map<std::string, std::string> referenceDigests(const std::string& file) {
    std::map<std::string, std::string> digests;
    std::ifstream in(std::string(CONFORMANCE_DIR) + "/" + file);
    std::string digest, name;
    while (in >> digest >> name) digests[name] = digest;
    return digests;
}
