// Declares thread_local variables and two accessors whose ThreadOwned instantiations differ only
// in their tag type.
thread_local int listed = 0;
thread_local std::string unlisted;  // remembers
thread_local std::string last_text;
struct ListedTag;
std::string& Kept() { return ThreadOwned<std::string, ListedTag>::Get(); }
struct UnlistedTag;
std::string& Other() { return ThreadOwned<std::string, UnlistedTag>::Get(); }
