thread_local int listed = 0;
thread_local std::string unlisted;  // remembers
thread_local std::string last_text;
