#include "platform/linereader.h"
