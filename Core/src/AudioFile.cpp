#include "tarq/AudioFile.h"
