#include "platform/output.h"
#include "zafto/commands.h"

int main(int, char**) {
  zafto::WriteStdout("not built yet\n");
  return 2;
}
