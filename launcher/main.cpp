/*
 * Builds the application object and returns its run result as the exit status.
 */
#include "my_application.h"

int main(int argc, char** argv) {
  auto app = MyApplication::create();
  return app->run(argc, argv);
}
