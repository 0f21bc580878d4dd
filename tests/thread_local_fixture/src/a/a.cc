thread_local int listed = 0;
thread_local std::string unlisted;  // remembers
