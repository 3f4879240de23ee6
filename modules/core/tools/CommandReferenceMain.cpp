// Prints the text-command reference (Markdown) to standard output, or writes it to the file given.
//
//   CommandReference [<file>]
#include <exception>
#include <iostream>
#include <string>

#include "CommandReference.h"
#include "core/OutputFile.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: " << argv[0] << " [<file>]\n";
        return 2;
    }
    try {
        const std::string text = iqs::commandapi::CommandReferenceMarkdown();
        if (argc == 1) {
            std::cout << text;
            return std::cout ? 0 : 1;
        }
        iqs::OutputFile out(argv[1], std::string("cannot write ") + argv[1]);
        out.write(text);
        out.close();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
}
