// The 64 tags of a file, read one by one, as info and tag list them.
#ifndef KADRIX_TOOL_TAGS_H
#define KADRIX_TOOL_TAGS_H

#include <utility>
#include <vector>

namespace cli {

struct TagList {
    bool present = false;
    std::vector<std::pair<int, int>> nonZero;
    std::vector<int> all;
};

// The 64 tags as `read(tag, &value)` gives them.
template <class Read>
TagList ReadTags(Read read) {
    TagList t;
    int value = 0;
    if (read(0, &value) != 0) return t;
    t.present = true;
    for (int n = 0; n < 64; ++n) {
        value = 0;
        read(n, &value);
        t.all.push_back(value);
        if (value) t.nonZero.push_back({n, value});
    }
    return t;
}

}  // namespace cli

#endif
