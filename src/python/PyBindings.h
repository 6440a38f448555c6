#ifndef SRC_PYTHON_PYBINDINGS_H_
#define SRC_PYTHON_PYBINDINGS_H_

#include <string>

#include "python/PyEnumFields.h"

// Registration functions of the binding families, each defined in its own binding source.
// The module entry calls them in a fixed order: bases before derived classes, enums before the
// functions whose defaults use them.

namespace pybind11 {
class module_;
}

namespace ulvarix {

class Printable;

// PyPrintable.cpp
void bindVerbosity(pybind11::module_& m);
void bindPrintable(pybind11::module_& m);
void bindPrintOptions(pybind11::module_& m);

// PySaveable.cpp
void bindSaveableBasic(pybind11::module_& m);
void bindSaveable(pybind11::module_& m);

// PyHeTraits.cpp
void bindBootstrapConfig(pybind11::module_& m);
void bindDeviceType(pybind11::module_& m);
void bindHeTraits(pybind11::module_& m);

// PyPublicFunctions.cpp
void bindPublicFunctions(pybind11::module_& m);

// PyHeConfigRequirement.cpp
void bindHeConfigRequirement(pybind11::module_& m);

// PyHeContext.cpp
void bindHeContext(pybind11::module_& m);
void bindLoadFunctions(pybind11::module_& m);

// PyModuleFunctions.cpp
void bindLibraryConstants(pybind11::module_& m);
void bindSetParameter(pybind11::module_& m);

// PyTile.cpp
void bindTile(pybind11::module_& m);
void bindPTile(pybind11::module_& m);

// PyCTile.cpp
void bindCTile(pybind11::module_& m);

// PyEncoder.cpp
void bindEncoder(pybind11::module_& m);

// PyStorage.cpp
void bindStorage(pybind11::module_& m);
void bindFileStorage(pybind11::module_& m);
void bindPythonBackedStorage(pybind11::module_& m);

// PyDoubleTensor.cpp
void bindDoubleTensor(pybind11::module_& m);

// PyMultiPartyConfig.cpp
void bindMultiPartyConfig(pybind11::module_& m);

// PyProtocols.cpp
void bindProtocols(pybind11::module_& m);

// PyProtocolMessage.cpp
void bindProtocolMessage(pybind11::module_& m);

// PyTTDim.cpp
void bindTTDim(pybind11::module_& m);

// PyTTShape.cpp
void bindTTShape(pybind11::module_& m);

// PyTTRemapOps.cpp
void bindTTRemapOps(pybind11::module_& m);

// PyTileTensor.cpp: the class objects of TileTensor, CTileTensor and PTileTensor come first, their
// members later.
void declareTileTensors(pybind11::module_& m);
void bindTileTensor(pybind11::module_& m);
void bindPTileTensor(pybind11::module_& m);

// PyCTileTensor.cpp
void bindCTileTensor(pybind11::module_& m);

// PyTTEncoder.cpp
void bindGenericPacking(pybind11::module_& m);
void bindTTEncoder(pybind11::module_& m);
void bindDataPacking(pybind11::module_& m);

// PyEncryptedData.cpp
void bindEncryptedBatch(pybind11::module_& m);
void bindEncryptedData(pybind11::module_& m);

// PyNativeFunctionEvaluator.cpp
void bindCTileVector(pybind11::module_& m);
void bindNativeFunctionEvaluator(pybind11::module_& m);

// PyFunctionEvaluator.cpp
void bindFunctionEvaluator(pybind11::module_& m);
void bindTTFunctionEvaluator(pybind11::module_& m);

// PyAes.cpp: the number layouts of AES plaintext, the encrypted AES key, and the transciphering
// module functions.
void bindNumberConfig(pybind11::module_& m);
void bindAesKey(pybind11::module_& m);
void bindAesFunctions(pybind11::module_& m);

// PyPadding2d.cpp
void bindPadding2d(pybind11::module_& m);

// PyAi.cpp: the model framework; calls the registration functions below in their fixed order.
void bindAi(pybind11::module_& m);
// The loaders of saved models, encoders and statistic outputs; registered after the table family.
void bindModelLoaders(pybind11::module_& m);

// PyHeRunRequirements.cpp
void bindHeRunRequirements(pybind11::module_& m);

// PyPlainModelHyperParams.cpp: the hyper-parameter records, then the members of PlainModel.
void bindPlainModelHyperParams(pybind11::module_& m);

// PyHeModel.cpp
void bindHeModel(pybind11::module_& m);

// PyLogisticRegression.cpp
void bindLinearRegressionEstimator(pybind11::module_& m);
void bindLogisticRegression(pybind11::module_& m);

// PyNeuralNet.cpp
void bindNeuralNet(pybind11::module_& m);

// PyPsi.cpp
void bindKvoPsiManager(pybind11::module_& m);
void bindAggregatorPsiManager(pybind11::module_& m);

// PyRecordLinkage.cpp
void bindRecordLinkage(pybind11::module_& m);

// PyClassicalModels.cpp
void bindKMeans(pybind11::module_& m);
void bindArimaAndXGBoost(pybind11::module_& m);
void bindAml(pybind11::module_& m);

// PyCrf.cpp
void bindCrf(pybind11::module_& m);

// PyField.cpp
void bindField(pybind11::module_& m);

// PyTable.cpp
void bindTable(pybind11::module_& m);

// PyStatistics.cpp
void bindStatistics(pybind11::module_& m);

// PyContexts.cpp
void bindSealCkksContext(pybind11::module_& m);
void bindTrackingContext(pybind11::module_& m);
void bindMockupContext(pybind11::module_& m);
void bindDebugContext(pybind11::module_& m);

// PySelfChecks.cpp: after every registration, every method and property accessor refuses None as self.
void refuseNoneAsSelf(pybind11::module_& m);
// After every registration: the module's classes become immutable (no __class__ change of their objects, no change
// of their bases), and Python classes over them keep their bases; ImportError where that cannot be set.
void guardClasses(pybind11::module_& m);

// PyArgumentErrors.cpp: after every registration, pybind11's TypeError for arguments no overload takes names
// their types, not their reprs; nestedBoundCallDepth counts the bound calls running on this thread.
void hideArgumentValuesInTypeErrors(pybind11::module_& m);
int nestedBoundCallDepth();

// PyPrintable.cpp: an object's repr: its layout, never a decrypted value.
std::string printableRepr(const Printable& p);

// PyIntrospection.cpp: after every registration, Python names in signatures and class signatures.
void finishIntrospection(pybind11::module_& m);

} // namespace ulvarix

#endif /* SRC_PYTHON_PYBINDINGS_H_ */
