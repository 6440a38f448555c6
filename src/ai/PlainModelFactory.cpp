// The try-all model factory and the loading of model files.
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "ai/PlainModel.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"

using namespace std;

namespace ulvarix {

const string PlainModel::ONNX = ".onnx";
const string PlainModel::JSON = ".json";
const string PlainModel::CSV = ".csv";
const string PlainModel::HDF5 = ".h5";

namespace {

// The library's own model types, in the order the factory tries them.
const vector<string>& fixedTrialOrder()
{
  static const vector<string> order = {"ArimaPlain",   "DTreePlain",   "KMeansPlain",
                                       "XGBoostPlain", "NeuralNetPlain", "LogisticRegressionPlain",
                                       "AmlPlain"};
  return order;
}

// The file kinds each of the library's model types reads, and whether it trains (a type that does not refuses
// trainable before it reads a file). Where no type takes the files, the refusal leads with the reasons of the
// types that read files of their kinds under the settings given: theirs say what is wrong with the files, while
// the others only say that the files or the settings are not theirs.
struct FilesRead
{
  set<string> kinds;
  bool trains;
};

const map<string, FilesRead>& filesReadByType()
{
  static const map<string, FilesRead> read = {
      {"ArimaPlain", {{}, true}},
      {"DTreePlain", {{PlainModel::JSON}, false}},
      {"KMeansPlain", {{PlainModel::CSV}, false}},
      {"XGBoostPlain", {{PlainModel::JSON}, false}},
      {"NeuralNetPlain", {{PlainModel::ONNX, PlainModel::JSON, PlainModel::HDF5}, true}},
      {"LogisticRegressionPlain", {{PlainModel::JSON, PlainModel::HDF5}, true}},
      {"AmlPlain", {{PlainModel::CSV}, true}}};
  return read;
}

// True when the model type reads every one of the files' kinds under the settings (false for no files, and for a
// type registered from outside, whose kinds are unknown).
bool readsFiles(const string& className, const vector<string>& files, const PlainModelHyperParams& hyperParams)
{
  const auto found = filesReadByType().find(className);
  if (files.empty() || found == filesReadByType().end())
    return false;
  if (hyperParams.trainable && !found->second.trains)
    return false;
  for (const string& file : files)
    if (found->second.kinds.count(FileUtils::extractExtension(file)) == 0)
      return false;
  return true;
}

struct ModelTypeRegistry
{
  mutex lock;
  vector<pair<string, PlainModel::ModelTypeFactory>> types; // in registration order
};

ModelTypeRegistry& registry()
{
  static ModelTypeRegistry r;
  return r;
}

set<string> validExtensions()
{
  return {PlainModel::ONNX, PlainModel::JSON, PlainModel::CSV, PlainModel::HDF5};
}

} // namespace

bool PlainModel::registerModelType(const string& className, ModelTypeFactory factory)
{
  ModelTypeRegistry& r = registry();
  lock_guard<mutex> guard(r.lock);
  for (const auto& entry : r.types)
    if (entry.first == className)
      throw invalid_argument("A model type named " + className + " is already registered");
  r.types.emplace_back(className, std::move(factory));
  return true;
}

void PlainModel::unregisterModelType(const string& className)
{
  ModelTypeRegistry& r = registry();
  lock_guard<mutex> guard(r.lock);
  for (auto it = r.types.begin(); it != r.types.end(); ++it)
    if (it->first == className) {
      r.types.erase(it);
      return;
    }
}

vector<shared_ptr<PlainModel>> PlainModel::getAllModelTypes()
{
  ModelTypeRegistry& r = registry();
  lock_guard<mutex> guard(r.lock);
  vector<shared_ptr<PlainModel>> res;
  set<string> fixed(fixedTrialOrder().begin(), fixedTrialOrder().end());
  for (const string& name : fixedTrialOrder())
    for (const auto& entry : r.types)
      if (entry.first == name)
        res.push_back(entry.second());
  for (const auto& entry : r.types)
    if (fixed.count(entry.first) == 0)
      res.push_back(entry.second());
  return res;
}

shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hyperParams)
{
  return createHelper(hyperParams, {}, {});
}

shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hyperParams,
                                          const vector<shared_ptr<istream>>& streams, const vector<string>& files)
{
  return createHelper(hyperParams, files, streams);
}

shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hyperParams, const vector<string>& files)
{
  return createHelper(hyperParams, files, {});
}

shared_ptr<PlainModel> PlainModel::createHelper(const PlainModelHyperParams& hyperParams, const vector<string>& files,
                                                const vector<shared_ptr<istream>>& streams)
{
  // Every model type would fail on a missing file, each in its own words: say once which file is missing.
  if (streams.empty())
    FileUtils::requireFilesExist(files);
  // Counts no model kind accepts: say so once, rather than in each kind's refusal.
  hyperParams.fitHyperParams.validateCounts();
  vector<shared_ptr<PlainModel>> valid;
  vector<shared_ptr<PlainModel>> rejected;
  vector<string> reasons;
  for (const shared_ptr<PlainModel>& model : getAllModelTypes()) {
    FileUtils::rewindStreams(streams);
    try {
      if (streams.empty())
        model->initFromFiles(hyperParams, files);
      else
        model->init(hyperParams, streams, files);
      valid.push_back(model);
    } catch (const exception& e) {
      rejected.push_back(model);
      reasons.push_back(e.what());
    } catch (...) {
      rejected.push_back(model);
      reasons.push_back("Unknown reason");
    }
  }
  if (valid.size() == 1 && hyperParams.verbose)
    cout << "The provided parameters are a valid representation of " << valid[0]->getClassNameImpl()
         << " model. Printing each other supported model type and the reason for which the provided parameters are "
            "not valid for it."
         << getModelMismatchReasons(rejected, reasons) << endl;
  if (valid.size() > 1) {
    string msg = "Conflict: the provided parameters are a valid representation of more than one supported model "
                 "type. Printing each model type found to be valid.";
    for (const auto& model : valid)
      msg += "\n*** " + model->getClassNameImpl() + " ***";
    throw runtime_error(msg);
  }
  if (valid.empty()) {
    // The types that read the files come first, named: their reasons are about the files' contents.
    vector<shared_ptr<PlainModel>> readers, others;
    vector<string> readerReasons, otherReasons;
    for (size_t i = 0; i < rejected.size(); ++i) {
      const bool reads = readsFiles(rejected[i]->getClassNameImpl(), files, hyperParams);
      (reads ? readers : others).push_back(rejected[i]);
      (reads ? readerReasons : otherReasons).push_back(reasons[i]);
    }
    string lead;
    if (!readers.empty() && !others.empty()) {
      string names;
      for (size_t i = 0; i < readers.size(); ++i)
        names += (i == 0 ? "" : i + 1 == readers.size() ? " and " : ", ") + readers[i]->getClassNameImpl();
      lead = " The given files are of the kind" + string(readers.size() > 1 ? "s" : "") + " that " + names +
             " read" + (readers.size() > 1 ? "" : "s") + ", which refused them:" +
             getModelMismatchReasons(readers, readerReasons) + "\n";
      rejected = others;
      reasons = otherReasons;
    }
    throw runtime_error("The provided parameters are not a valid representation of any supported model type." + lead +
                        (lead.empty() ? " Printing each supported model type" : "Printing each other model type") +
                        " and the reason for which the provided parameters are not valid for it." +
                        getModelMismatchReasons(rejected, reasons));
  }
  return valid[0];
}

string PlainModel::getModelMismatchReasons(const vector<shared_ptr<PlainModel>>& models,
                                           const vector<string>& errorMessages)
{
  always_assert(models.size() == errorMessages.size());
  string res;
  for (size_t i = 0; i < models.size(); ++i)
    res += "\n*** " + models[i]->getClassNameImpl() + " ***\n" + errorMessages[i];
  return res;
}

// A failed initialisation leaves the model uninitialised, as it was, rather than marked initialised over a
// half-built state.
void PlainModel::initOrUndo(const function<void()>& initSteps)
{
  validateNotInit();
  try {
    initSteps();
  } catch (...) {
    initialized = false;
    hyperParams = PlainModelHyperParams();
    clearPartialInit();
    throw;
  }
}

void PlainModel::init(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                      const vector<string>& files)
{
  if (streams.size() != files.size())
    throw runtime_error("Plain model initialization: the same number of streams and files is expected, " +
                        to_string(streams.size()) + " streams and " + to_string(files.size()) +
                        " files were given");
  vector<shared_ptr<istream>> sortedStreams = streams;
  vector<string> sortedFiles = files;
  FileUtils::sortByExtension(sortedStreams, sortedFiles, validExtensions());
  initOrUndo([&] {
    initCommon(hyperParams);
    doInit(hyperParams, sortedStreams, sortedFiles);
  });
}

void PlainModel::initFromFiles(const PlainModelHyperParams& hyperParams, const vector<string>& files)
{
  vector<shared_ptr<istream>> noStreams;
  vector<string> sortedFiles = files;
  FileUtils::sortByExtension(noStreams, sortedFiles, validExtensions());
  initOrUndo([&] {
    initCommon(hyperParams);
    doInitFromFiles(hyperParams, sortedFiles);
  });
}

void PlainModel::doInitFromFiles(const PlainModelHyperParams& hyperParams, const vector<string>& files)
{
  vector<string> extensions = FileUtils::extractFileExtensions(files, {});
  vector<shared_ptr<istream>> streams;
  for (size_t i = 0; i < files.size(); ++i) {
    const string& ext = extensions[i];
    unsigned mode;
    unsigned exceptions;
    if (ext == JSON) {
      mode = ios::binary;
      exceptions = ios::badbit | ios::failbit;
    } else if (ext == CSV) {
      mode = 0;
      exceptions = ios::badbit;
    } else if (ext == ONNX) {
      mode = ios::binary;
      exceptions = ios::badbit;
    } else if (ext == HDF5) {
      mode = ios::binary;
      exceptions = ios::badbit | ios::failbit;
    } else {
      throw runtime_error("The provided file named " + files[i] +
                          " has a name with invalid file extension. Extension must either be " + ONNX + " or " +
                          JSON + " or " + CSV + " or " + HDF5);
    }
    streams.push_back(make_shared<ifstream>(FileUtils::openIfstream(files[i], mode, exceptions)));
  }
  doInit(hyperParams, streams, files);
}

} // namespace ulvarix
