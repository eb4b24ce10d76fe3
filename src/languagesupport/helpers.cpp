#include "languagesupport/helpers.h"
