// A clang pass plugin for the unoptimised test code of the sanitizer build. Splitting a coroutine
// copies its whole body into four functions (the ramp and its resume, destroy and cleanup
// parts) and leaves in each a branch on a constant that says which part it is. At -O0 nothing
// folds those branches, so each copy kept every block and the backend compiled the body four
// times: up to two thirds of a test unit's code. Right after the split, this folds in the four
// parts of each coroutine only the calls of functions defined in the unit that do nothing but
// return a constant (an awaiter's await_ready: a ramp stops at a suspension whose awaiter is
// known, not at one whose awaiter comes declared from a precompiled header), then runs constant
// propagation, which drops the blocks a part can never reach; nothing else changes, and the
// sanitizers instrument what is left as before.
#include <utility>

#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/ADT/StringSet.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassManager.h>
#include <llvm/Passes/OptimizationLevel.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Passes/PassPlugin.h>
#include <llvm/Transforms/Scalar/SCCP.h>
#include <llvm/Transforms/Utils/Local.h>

namespace {

constexpr llvm::StringRef kPartSuffixes[] = {".resume", ".destroy", ".cleanup"};

bool IsCoroutinePart(llvm::StringRef name) {
  for (llvm::StringRef suffix : kPartSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// The constant that <callee> returns if its body does nothing else: one block that only keeps
// its arguments in its own stack slots, as -O0 code does, and returns a constant integer. A
// definition that the link may replace with another (a weak one) is left alone.
llvm::ConstantInt* ConstantReturned(const llvm::Function* callee) {
  if (callee == nullptr || callee->isDeclaration() || callee->isInterposable() || callee->size() != 1) {
    return nullptr;
  }
  for (const llvm::Instruction& inst : callee->getEntryBlock()) {
    if (llvm::isa<llvm::AllocaInst>(inst)) continue;
    if (const auto* store = llvm::dyn_cast<llvm::StoreInst>(&inst)) {
      if (!store->isVolatile() && llvm::isa<llvm::AllocaInst>(store->getPointerOperand())) continue;
      return nullptr;
    }
    if (const auto* load = llvm::dyn_cast<llvm::LoadInst>(&inst)) {
      if (!load->isVolatile() && llvm::isa<llvm::AllocaInst>(load->getPointerOperand())) continue;
      return nullptr;
    }
    if (const auto* ret = llvm::dyn_cast<llvm::ReturnInst>(&inst)) {
      return llvm::dyn_cast_or_null<llvm::ConstantInt>(ret->getReturnValue());
    }
    return nullptr;
  }
  return nullptr;
}

// Replaces each call of <f> to such a function by the constant it returns.
bool FoldConstantCalls(llvm::Function& f) {
  llvm::SmallVector<std::pair<llvm::CallInst*, llvm::ConstantInt*>, 16> folds;
  for (llvm::BasicBlock& block : f) {
    for (llvm::Instruction& inst : block) {
      auto* call = llvm::dyn_cast<llvm::CallInst>(&inst);
      if (call == nullptr || call->getType()->isVoidTy()) continue;
      llvm::ConstantInt* value = ConstantReturned(call->getCalledFunction());
      if (value != nullptr && value->getType() == call->getType()) folds.emplace_back(call, value);
    }
  }
  for (auto [call, value] : folds) {
    call->replaceAllUsesWith(value);
    call->eraseFromParent();
  }
  return !folds.empty();
}

struct FoldSplitCoroutines : llvm::PassInfoMixin<FoldSplitCoroutines> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& mam) {
    // A ramp is known by its resume part, which the split names after it.
    llvm::StringSet<> ramps;
    for (llvm::Function& f : module) {
      llvm::StringRef name = f.getName();
      if (name.ends_with(".resume")) ramps.insert(name.drop_back(llvm::StringRef(".resume").size()));
    }
    if (ramps.empty()) return llvm::PreservedAnalyses::all();
    auto& fam = mam.getResult<llvm::FunctionAnalysisManagerModuleProxy>(module).getManager();
    bool changed = false;
    for (llvm::Function& f : module) {
      if (f.isDeclaration()) continue;
      llvm::StringRef name = f.getName();
      if (!IsCoroutinePart(name) && !ramps.contains(name)) continue;
      bool folded = FoldConstantCalls(f);
      if (folded) fam.invalidate(f, llvm::PreservedAnalyses::none());
      // Called directly, as the function is optnone and the pass manager would skip it.
      llvm::PreservedAnalyses pa = llvm::SCCPPass().run(f, fam);
      bool removed = llvm::removeUnreachableBlocks(f);
      if (folded || removed || !pa.areAllPreserved()) {
        fam.invalidate(f, llvm::PreservedAnalyses::none());
        changed = true;
      }
    }
    return changed ? llvm::PreservedAnalyses::none() : llvm::PreservedAnalyses::all();
  }
  static bool isRequired() { return true; }
};

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK llvm::PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "zelk-fold-split-coroutines", "1", [](llvm::PassBuilder& builder) {
            builder.registerOptimizerLastEPCallback(
                [](llvm::ModulePassManager& passes, llvm::OptimizationLevel level) {
                  if (level == llvm::OptimizationLevel::O0) passes.addPass(FoldSplitCoroutines());
                });
          }};
}
