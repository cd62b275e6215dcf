// The scripts as the shell fills them (their behaviour in a page is the
// page's Vitest suite, page/test/injected-scripts.test.js).
#include "bridge/page_scripts.hpp"

#include <gtest/gtest.h>

using namespace ardovane;

namespace {

// Every file the shell asks for is compiled in, every placeholder gets its
// value, and the comment lines at the top of a file stay out of the page.
TEST(PageScripts, EveryScriptIsFoundAndFilled) {
    ChannelNames names{"dispatch-name", "registry-name"};
    for (bool forward_console : {false, true}) {
        auto scripts = injected_scripts(names, "ArdovaneLoader", "ardovane://localhost", forward_console);
        ASSERT_EQ(scripts.size(), 4u);
        scripts.push_back(listen_script(names.registry, "ping", 5, 7));
        scripts.push_back(unlisten_script(names.registry, "ping", 5));
        for (const auto& script : scripts) {
            EXPECT_NE(script.find_first_not_of(" \n"), std::string::npos) << "an empty script";
            EXPECT_EQ(script.find("\"@"), std::string::npos) << script;
            EXPECT_FALSE(script.starts_with("//")) << script;
        }
        const auto& bridge = scripts[3];
        for (std::string_view filled : {"\"ardovane://localhost\"", "\"dispatch-name\"", "\"registry-name\"",
                                        "window[\"_\" + entry.handler]", "label: \"ArdovaneLoader\""})
            EXPECT_NE(bridge.find(filled), std::string::npos) << filled;
        EXPECT_EQ(bridge.find("\"ardovane_console\"") != std::string::npos, forward_console);
    }
}

} // namespace
