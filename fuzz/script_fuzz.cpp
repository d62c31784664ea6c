// Arbitrary source into the statement compiler (nothing is run). A statement it accepts,
// written out again from its decoded command line, must compile to the same command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ShellScript script(std::string(reinterpret_cast<const char*>(data), size), false);
  platform::ScriptError error;
  if (!script.compile(&error)) {
    if (!error.message || error.message->empty() ||
        error.number != platform::ShellScript::kSyntaxErrorNumber)
      __builtin_trap();
    return 0;
  }
  const std::string again = "do shell script \"" +
                            platform::ScriptStringLiteralEscape(script.commandLine()) + "\"" +
                            (script.withAdministratorPrivileges() ? " with administrator privileges" : "");
  platform::ShellScript rebuilt(again, false);
  if (!rebuilt.compile(&error) || rebuilt.commandLine() != script.commandLine() ||
      rebuilt.withAdministratorPrivileges() != script.withAdministratorPrivileges())
    __builtin_trap();
  return 0;
}
