#include "EventFiles.h"
