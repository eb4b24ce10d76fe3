#include "model/projectfile.h"
