#pragma once

#include "model/projectfile.h"
#include "platform/error.h"
#include "platform/reader.h"

namespace zafto {

// Reads quorix.project line by line into out, which starts empty. Lines are stripped of Unicode
// white space; a line starting with "#" is a comment; a line with exactly one "=" is an entry
// whose stripped key and value are stored, the last entry of a key winning; every other line is
// skipped. Returns the line reader's error when the reading stops early (a line over 65,535
// bytes, a failing read); out then holds what was read before it and must not be used.
Error ParseProjectFile(Reader& in, model::ProjectFile* out);

}  // namespace zafto
