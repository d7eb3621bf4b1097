// The grey maps' names: one table of maps and the names they get.
#include "folder/names.h"

#include <gtest/gtest.h>
