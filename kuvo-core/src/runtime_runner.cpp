#include "kuvo/runner.hpp"
