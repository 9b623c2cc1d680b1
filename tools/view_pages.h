// The viewer's page files, built into the tool from tools/view/.
#ifndef KADRIX_TOOL_VIEW_PAGES_H
#define KADRIX_TOOL_VIEW_PAGES_H

#include <cstddef>
#include <vector>

namespace cli {

struct PageFile {
    const char* name;  // "index.html", "view.js", ...
    const char* type;  // its media type
    const unsigned char* data;
    size_t size;
};

const std::vector<PageFile>& PageFiles();

}  // namespace cli

#endif
