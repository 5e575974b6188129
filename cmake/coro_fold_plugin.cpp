// A clang pass plugin for the unoptimised code of the sanitizer build. Splitting a coroutine
// copies its whole body into four functions (the ramp and its resume, destroy and cleanup
// parts) and leaves in each a branch on a constant that says which part it is. At -O0 nothing
// folds those branches, so each copy kept every block and the backend compiled the body four
// times. Right after the split, this folds in the four parts of each coroutine the calls of
// functions that do nothing but return a constant: those the unit defines, and the await_ready
// of the standard's trivial awaiters and of Asio's awaitables and final suspension, which the
// precompiled headers define with their code, so that a unit only declares them (without them
// the ramp of every coroutine that starts suspended ran on through its whole body). Then it runs
// constant propagation, which drops the blocks a part can never reach; nothing else changes,
// and the sanitizers instrument what is left as before.
#include <string>
#include <utility>

#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/ADT/StringSet.h>
#include <llvm/Demangle/Demangle.h>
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

// Whether <name> is "<prefix><template arguments>><rest>" with balanced arguments.
bool IsMemberOfTemplate(llvm::StringRef name, llvm::StringRef prefix, llvm::StringRef rest) {
  if (!name.consume_front(prefix)) return false;
  int depth = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>' && --depth == 0) return name.drop_front(i + 1) == rest;
  }
  return false;
}

// The constant that the declared (not defined) <callee> returns, for the awaiters whose
// await_ready the precompiled headers define: std::suspend_always and std::suspend_never (as
// the standard defines them), and Asio's awaitable<T>::await_ready and the awaiter of its frames'
// final suspension, which return false (boost/asio/awaitable.hpp, impl/awaitable.hpp).
llvm::ConstantInt* KnownConstantReturned(const llvm::Function* callee, llvm::Type* type) {
  if (callee == nullptr || !callee->isDeclaration() || !type->isIntegerTy(1)) return nullptr;
  std::string name = llvm::demangle(callee->getName().str());
  llvm::StringRef n(name);
  // libstdc++ 12 keeps the coroutine library in an inline namespace.
  if (llvm::StringRef in_std = n; in_std.consume_front("std::")) {
    in_std.consume_front("__n4861::");
    if (in_std == "suspend_always::await_ready() const") return llvm::ConstantInt::getFalse(type->getContext());
    if (in_std == "suspend_never::await_ready() const") return llvm::ConstantInt::getTrue(type->getContext());
    return nullptr;
  }
  if (IsMemberOfTemplate(n, "boost::asio::awaitable<", "::await_ready() const") ||
      IsMemberOfTemplate(n, "boost::asio::detail::awaitable_frame_base<",
                         "::final_suspend()::result::await_ready() const")) {
    return llvm::ConstantInt::getFalse(type->getContext());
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
      if (value == nullptr) value = KnownConstantReturned(call->getCalledFunction(), call->getType());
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
            builder.registerOptimizerLastEPCallback([](llvm::ModulePassManager& passes, llvm::OptimizationLevel level) {
              if (level == llvm::OptimizationLevel::O0) passes.addPass(FoldSplitCoroutines());
            });
          }};
}
