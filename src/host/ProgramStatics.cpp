/*
 * Defines Program's own Config and Logger; assigning ProgramState's pair leaves these unchanged.
 */
#include "host/Program.h"

namespace VantorServer {

std::shared_ptr<IConfigurationRoot> Program::Config;
LoggerPtr Program::Logger;

}  // namespace VantorServer
