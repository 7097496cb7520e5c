/*
 * Gives ProgramState's static pointers their single definition; Config is null until assigned.
 */
#include "host/ProgramState.h"

namespace VantorServer {

std::shared_ptr<IConfigurationRoot> ProgramState::Config;
LoggerPtr ProgramState::Logger;

}  // namespace VantorServer
