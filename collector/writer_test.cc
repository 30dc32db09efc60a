#include "collector/writer.h"

#include <gtest/gtest.h>
