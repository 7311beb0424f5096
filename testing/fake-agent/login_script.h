#pragma once
// The fake agent program's second role: the agent package's sign-in script
// (see login_script.cpp).

namespace fake_agent {

// Started as the sign-in script: argv[1] ends in "oauth-login.mjs".
bool IsLoginScript(int argc, char** argv);
int LoginMain(int argc, char** argv);

}  // namespace fake_agent
