// The entries of slideshow documents (file and memory text), the frame of
// the slideshow reader and the trace of its errors: category "QXSequence",
// level 5. The member functions are QXSequence's (model/QXSequence.h).
#pragma once
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>

namespace Vistarix {

// "Error parsing: " context " :" file " on line: " line "  :" message.
void GiveParseError(std::string context, const boost::property_tree::json_parser::json_parser_error& error);
// "Error parsing: " context (the error object is not looked at).
void GiveParseError(std::string context, const boost::property_tree::ptree_bad_path& error);
void GiveParseError(std::string context);

}  // namespace Vistarix
