// The records on Linux: the system has none of this form, so zel's own (in
// ../records.hpp) serve.
#pragma once
