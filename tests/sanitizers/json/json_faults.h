// A fault in library code that runs JSON's parser, whose template instances both the libraries'
// and the tests' precompiled headers compile (the header's code objects, -fpch-codegen): the
// link must keep the libraries' copy.
#pragma once

namespace zelk::sanitizer_faults {

// Parses a JSON text given one byte longer than its buffer: the parser's input reads past it.
bool ParseJsonPastItsBuffer();

}  // namespace zelk::sanitizer_faults
