/*
 * Keeps the published application name in one function-local static, which exists from its first
 * use on.
 */
#include "config/CorvantineEngineConfig.h"

namespace corvantine_engine_config_file {
namespace {

std::string& publishedAppName() {
    static std::string name = "Corvantine";
    return name;
}

}  // namespace
}  // namespace corvantine_engine_config_file

// The pointer leads into the static string, so a later publish can invalidate it.
extern "C" const char* cv_app_name() { return corvantine_engine_config_file::publishedAppName().c_str(); }

void corv_publish_app_name(const std::string& name) {
    if (!name.empty()) corvantine_engine_config_file::publishedAppName() = name;
}
