/*
 * Gives a single spelling to the library and scheme names that are joined into a context's
 * registration key, so that "SEAL" and "CKKS" make "SEAL_CKKS". The constants are inline
 * variables, so the header can be included in many sources while the program keeps one string
 * object per name.
 */
#ifndef ULVARIX_HEBASE_HELIBRARYNAMES_H
#define ULVARIX_HEBASE_HELIBRARYNAMES_H

#include <string>

namespace ulvarix {

// Library and scheme names; a context is registered under library name + "_" + scheme name.
inline const std::string SEAL_LIBRARY_NAME = "SEAL";
inline const std::string HEAAN_LIBRARY_NAME = "HEaaN";
inline const std::string PEXLON_LIBRARY_NAME = "PEXLON";
inline const std::string OPENFHE_LIBRARY_NAME = "OpenFHE";
inline const std::string PALISADE_LIBRARY_NAME = "PALISADE";
inline const std::string LATTIGO_LIBRARY_NAME = "Lattigo";
inline const std::string MOCKUP_LIBRARY_NAME = "Mockup";
inline const std::string EMPTY_LIBRARY_NAME = "Empty";

inline const std::string CKKS_SCHEME_NAME = "CKKS";
inline const std::string TFHE_SCHEME_NAME = "TFHE";
inline const std::string BGV_SCHEME_NAME = "BGV";
inline const std::string MOCKUP_SCHEME_NAME = "Mockup";
inline const std::string EMPTY_SCHEME_NAME = "Empty";

} // namespace ulvarix

#endif
