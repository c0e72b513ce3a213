#pragma once

// Where attachConsole found a console for the standard streams.
enum class ConsoleSource { none, parent, allocated };

// A windowed program has no console of its own: it joins the console of the process that started
// it, or, when there is none and a debugger is attached, opens a new one, and connects the
// standard output and error streams to it.
ConsoleSource attachConsole();
