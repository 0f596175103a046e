#pragma once

// nlohmann::json's and nlohmann::ordered_json's members, their parsers for
// text held in a string or a string_view, their writers and their error
// builders are compiled once, in nlohmann_instances.cpp, instead of in every
// translation unit that uses them. The precompiled headers include this
// after <nlohmann/json.hpp>, so every file built on them sees the
// declarations; a file built without them instantiates its own copy, which is
// the same code.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// MORVANE_NLOHMANN_INSTANCES(extern) declares the instances, an empty
// argument defines them; MORVANE_NLOHMANN_INSTANCES_OF gives those of one
// object map (std::map for nlohmann::json, nlohmann::ordered_map for
// nlohmann::ordered_json).
#define MORVANE_NLOHMANN_INSTANCES_OF(kind, map)                                                            \
  kind template class nlohmann::basic_json<map>;                                                            \
  kind template class nlohmann::detail::serializer<nlohmann::basic_json<map>>;                              \
  kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::basic_json<map>>;                     \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::basic_json<map>>;            \
  kind template class nlohmann::detail::lexer<                                                              \
      nlohmann::basic_json<map>, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;    \
  kind template class nlohmann::detail::parser<                                                             \
      nlohmann::basic_json<map>, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;    \
  kind template class nlohmann::detail::lexer<nlohmann::basic_json<map>,                                    \
                                              nlohmann::detail::iterator_input_adapter<const char*>>;       \
  kind template class nlohmann::detail::parser<nlohmann::basic_json<map>,                                   \
                                               nlohmann::detail::iterator_input_adapter<const char*>>;      \
  kind template nlohmann::detail::type_error nlohmann::detail::type_error::create<const nlohmann::basic_json<map>*, 0>( \
      int, const std::string&, const nlohmann::basic_json<map>*);                                           \
  kind template nlohmann::detail::out_of_range                                                               \
  nlohmann::detail::out_of_range::create<const nlohmann::basic_json<map>*, 0>(int, const std::string&,      \
                                                                             const nlohmann::basic_json<map>*); \
  kind template nlohmann::detail::invalid_iterator                                                           \
  nlohmann::detail::invalid_iterator::create<const nlohmann::basic_json<map>*, 0>(                          \
      int, const std::string&, const nlohmann::basic_json<map>*);

#define MORVANE_NLOHMANN_INSTANCES(kind)                                                                     \
  MORVANE_NLOHMANN_INSTANCES_OF(kind, std::map)                                                              \
  MORVANE_NLOHMANN_INSTANCES_OF(kind, nlohmann::ordered_map)                                                 \
  kind template nlohmann::detail::type_error nlohmann::detail::type_error::create<std::nullptr_t, 0>(       \
      int, const std::string&, std::nullptr_t);                                                             \
  kind template nlohmann::detail::parse_error nlohmann::detail::parse_error::create<std::nullptr_t, 0>(     \
      int, const nlohmann::detail::position_t&, const std::string&, std::nullptr_t);

MORVANE_NLOHMANN_INSTANCES(extern)
