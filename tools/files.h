// Files as the commands see them: whether they exist and how large they are,
// the part files of a split recording, temporary folders, and the rule that
// nothing is written over an input, nor over a file without --force.
#ifndef KADRIX_TOOL_FILES_H
#define KADRIX_TOOL_FILES_H

#include <string>
#include <vector>

namespace cli {

long long FileBytes(const std::string& path);
bool FileExists(const std::string& path);
// Checks that a path exists and is a readable file; fails with the system's words.
void CheckReadable(const std::string& path);
// The part files of a recording split into parts (run.mpt: run.00.mpt, ...);
// empty when `path` is a file of its own or has no parts.
std::vector<std::string> PartsOf(const std::string& path);

// Refuses to write where an input lies (always), or over files that exist
// unless `force`. `targets` are the files a command will write.
void CheckTargets(const std::vector<std::string>& targets, const std::vector<std::string>& inputs, bool force);

std::string MakeTempDir();
void RemoveTree(const std::string& dir);

// Seconds since an arbitrary start, monotonic.
double Now();

}  // namespace cli

#endif
