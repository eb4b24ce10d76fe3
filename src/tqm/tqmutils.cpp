#include "tqm/tqmutils.h"
