#include "platform/tarwriter.h"
