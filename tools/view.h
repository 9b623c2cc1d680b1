// kadrix view: recordings served to a browser on this machine.
#ifndef KADRIX_TOOL_VIEW_H
#define KADRIX_TOOL_VIEW_H

#include <string>
#include <vector>

namespace cli {

struct ViewOptions {
    std::vector<std::string> recordings;
    int port = 0;           // 0: any free port
    std::string exportDir;  // empty: the folder of the first recording
    double pxPerMm = 0;     // the calibration of recordings without their own; 0: none
};

// Serves until SIGINT or SIGTERM; prints the URL (with its access token) first.
int ViewCommand(const ViewOptions& options);

}  // namespace cli

#endif
