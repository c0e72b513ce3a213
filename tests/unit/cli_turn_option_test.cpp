/*
 * Checks that a relay list passed to applyTurnOption shows up in configuredTurnServers, and that a
 * refusal starts with the source of the bad value, the option or the environment variable.
 */
#include "platform/webrtc/turn_servers.h"
#include "turn_option.h"

#include <gtest/gtest.h>

namespace {

// The option and the variable are one setting; a refusal names the one the user gave.
TEST(CliTurnOption, ReplacesTheVariableAndNamesWhatWasRefused)
{
    // The environment belongs to the whole process, so the old value is put back at the end. An
    // unset variable also reads as empty, hence the separate flag.
    const QByteArray saved = qgetenv(turnServersVariable);
    const bool wasSet = qEnvironmentVariableIsSet(turnServersVariable);

    const QString relay
        = R"([{"urls":"turn:relay.example.com?transport=tcp","username":"u","credential":"p"}])";
    EXPECT_EQ(applyTurnOption(relay), std::nullopt);
    EXPECT_EQ(configuredTurnServers().size(), 1);

    const auto optionRefused = applyTurnOption(QStringLiteral(R"([{"urls":"turns:relay"}])"));
    ASSERT_TRUE(optionRefused);
    EXPECT_TRUE(optionRefused->startsWith("--turn: ")) << optionRefused->toStdString();

    qputenv(turnServersVariable, "not json");
    // With no option given, the value in the variable is the one checked.
    const auto variableRefused = applyTurnOption(std::nullopt);
    ASSERT_TRUE(variableRefused);
    EXPECT_TRUE(variableRefused->startsWith("TAVILO_TURN_SERVERS: "))
        << variableRefused->toStdString();

    if (wasSet)
        qputenv(turnServersVariable, saved);
    else
        qunsetenv(turnServersVariable);
}

} // namespace
