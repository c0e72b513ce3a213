#pragma once

#include <QString>
#include <optional>

// --turn takes the same text as TAVILO_TURN_SERVERS (the browser's iceServers JSON) and
// replaces it for this run. Checks the text in force, the option's or the variable's, and
// returns why it cannot be used; none when it can.
std::optional<QString> applyTurnOption(const std::optional<QString> &value);

// The lines --help gives the option.
inline constexpr const char *turnOptionHelp
    = "  --turn JSON        TURN relays to fall back on, as the browser's iceServers list:\n"
      "                     '[{\"urls\":\"turn:relay.example.com:3478?transport=udp\",\n"
      "                     \"username\":\"u\",\"credential\":\"p\"}]' (replaces\n"
      "                     TAVILO_TURN_SERVERS for this run)\n";
