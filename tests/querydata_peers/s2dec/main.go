// A stdin-to-stdout S2 stream decoder over the reference reader; the S2
// peer check feeds it the streams the library writes.
package main

import (
	"io"
	"os"

	"github.com/klauspost/compress/s2"
)

func main() {
	r := s2.NewReader(os.Stdin)
	if _, err := io.Copy(os.Stdout, r); err != nil {
		os.Stderr.WriteString("s2: " + err.Error() + "\n")
		os.Exit(1)
	}
}
