// Loaders of every concrete node class, keyed by class name.

#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// The class name serves as both template argument and, through #Name, string key, so the two
// cannot differ; renaming a class changes its key.
#define ULVARIX_REGISTER(Name) registerSaveableClassNoContext<Name>(#Name)

// The initializer runs during static initialization, and its purpose is the registration calls
// rather than the resulting value. The chain stops at the first call that returns false, leaving
// later classes unregistered. A new concrete node class has to be added here to get a loader.
// Order across translation units is unspecified, so other static initializers cannot count on
// these loaders being present. No symbol here is visible to other files, so a static library build
// needs this object linked in explicitly, or the linker may drop it along with the registrations.
const bool registered = ULVARIX_REGISTER(InputCtxtNode) && ULVARIX_REGISTER(InputPtxtNode) &&
                        ULVARIX_REGISTER(ExtractMTileNode) && ULVARIX_REGISTER(EncodeNode) &&
                        ULVARIX_REGISTER(BarrierNode) && ULVARIX_REGISTER(SubNode) && ULVARIX_REGISTER(SubRawNode) &&
                        ULVARIX_REGISTER(AddNode) && ULVARIX_REGISTER(AddRawNode) && ULVARIX_REGISTER(MulNode) &&
                        ULVARIX_REGISTER(MulRawNode) && ULVARIX_REGISTER(SubPlainNode) &&
                        ULVARIX_REGISTER(SubPlainRawNode) && ULVARIX_REGISTER(AddPlainNode) &&
                        ULVARIX_REGISTER(AddPlainRawNode) && ULVARIX_REGISTER(MulPlainNode) &&
                        ULVARIX_REGISTER(MulPlainRawNode) && ULVARIX_REGISTER(OutputNode) &&
                        ULVARIX_REGISTER(SquareNode) && ULVARIX_REGISTER(SquareRawNode) &&
                        ULVARIX_REGISTER(RelinNode) && ULVARIX_REGISTER(RescNode) && ULVARIX_REGISTER(RescRawNode) &&
                        ULVARIX_REGISTER(NegNode) && ULVARIX_REGISTER(ConjNode) && ULVARIX_REGISTER(ConjRawNode) &&
                        ULVARIX_REGISTER(BootstrapNode) && ULVARIX_REGISTER(ToDeviceNode) &&
                        ULVARIX_REGISTER(SetCINode) && ULVARIX_REGISTER(BootstrapRealNode) &&
                        ULVARIX_REGISTER(RotateNode) && ULVARIX_REGISTER(AddScalarIntNode) &&
                        ULVARIX_REGISTER(AddScalarDoubleNode) && ULVARIX_REGISTER(AddScalarComplexNode) &&
                        ULVARIX_REGISTER(MultiplyScalarIntNode) && ULVARIX_REGISTER(MultiplyScalarDoubleNode) &&
                        ULVARIX_REGISTER(MultiplyScalarComplexNode) &&
                        ULVARIX_REGISTER(MultiplyImaginaryUnitNode) && ULVARIX_REGISTER(NullifyImaginaryPartNode) &&
                        ULVARIX_REGISTER(SelectorNode) && ULVARIX_REGISTER(BoundedBootstrapNode) &&
                        ULVARIX_REGISTER(BoundedBootstrapRealNode);

} // namespace

} // namespace circuit
} // namespace ulvarix
