// SPDX-License-Identifier: MIT
// The window group of the benchmark driver (included by runner.cpp, after its
// helpers): the time of `start /wait T` whose new console is a terminal
// window, on a virtual X server of the group's own (Xvfb, openbox) with
// xterm, reported; and in the same run the windowless new console and /b
// against the static floor, whose ratios show what the window's code costs
// the paths without one. A time runs from start's spawn to its end, which
// comes once T, the child, has ended: the window's opening is in it, its
// closing is not. The X session
// is the window tests' own (tests/support/x_session.h, which runner.cpp
// includes with its other headers).

void bench_window(const bench &b)
{
    const std::map<std::string, std::string> windowless = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    // The new console without a window and /b, against the static floor, in
    // rounds of their own: the emulators that the windows leave closing would
    // fall on their figures.
    std::vector<command> cmds = {
        {"start /wait T, windowless", {b.start, "/wait", dos(b.t)}, windowless, ""},
        {"start /b /wait T", {b.start, "/b", "/wait", dos(b.t)}, windowless, ""},
        {"static floor T", {b.static_floor, b.t}, windowless, ""},
    };
    auto s = interleave(cmds, b.rounds(200), 10);
    double tn = median_time(s[0]), tb = median_time(s[1]), tf = median_time(s[2]);
    add({"window", cmds[0].label, us(tn), cmds[1].label, us(tb), x(tn / tb), "reported", ""}, std::nullopt);
    add({"window", cmds[0].label, us(tn), cmds[2].label, us(tf), x(tn / tf), "reported", ""}, std::nullopt);
    add({"window", cmds[1].label, us(tb), cmds[2].label, us(tf), x(tb / tf), "reported", ""}, std::nullopt);

    if (std::string lacks = testing_support::x_session::missing(); !lacks.empty()) {
        add({"window", "start /wait T in a window", "skipped", lacks, "", "", "reported", ""}, std::nullopt);
        return;
    }
    testing_support::x_session session;
    if (!session.ready()) die("no X server with a window manager came up");
    const command in_window = {"start /wait T in a window (xterm)",
                               {b.start, "/wait", dos(b.t)},
                               {{"DISPLAY", session.display()},
                                {"WAYLAND_DISPLAY", ""},
                                {"MOSSTERMINAL", testing_support::find_tool("xterm")}},
                               ""};
    double tw = median_time(interleave({in_window}, b.rounds(30), 3)[0]);
    add({"window", in_window.label, fmt("%.1f ms", tw * 1e3), cmds[1].label, us(tb), x(tw / tb), "reported", ""},
        std::nullopt);
}
