#ifndef SRC_MATH_AES_NUMBERCONFIG_H_
#define SRC_MATH_AES_NUMBERCONFIG_H_

namespace ulvarix {

/// How numbers sit in the bits of AES plaintext. Only carried through the run
/// requirements here; transciphering fills in its layout.
struct NumberConfig
{
};

} // namespace ulvarix

#endif /* SRC_MATH_AES_NUMBERCONFIG_H_ */
