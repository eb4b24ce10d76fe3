/*
 * Sends each text to descriptor 1 or 2 through one fs::WriteFd call and discards its result.
 */
#include "platform/output.h"

#include <unistd.h>

#include "platform/fs.h"

namespace zafto {

void WriteStdout(std::string_view text) { (void)fs::WriteFd(STDOUT_FILENO, {}, text); }
void WriteStderr(std::string_view text) { (void)fs::WriteFd(STDERR_FILENO, {}, text); }

}  // namespace zafto
