#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace testsupport
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testsupport
