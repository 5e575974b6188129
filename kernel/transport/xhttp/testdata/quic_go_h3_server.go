// An HTTP/3 server on the Go QUIC library from Debian (package
// golang-github-lucas-clemente-quic-go-dev, with its http3 package): the XHTTP tests'
// independent peer. A POST's body is echoed as it streams in, each piece flushed at once; a
// GET is answered with "hello over h3 " and the request's X-Probe header.
// Usage: quic_go_h3_server CERT KEY; prints "h3 port N" once it listens on 127.0.0.1, and
// "request METHOD PATH from ADDR" for each request.
package main

import (
	"crypto/tls"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		fmt.Println("certificate:", err)
		os.Exit(1)
	}
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		fmt.Println("listen:", err)
		os.Exit(1)
	}
	h3 := &http3.Server{
		Handler:    http.HandlerFunc(serve),
		TLSConfig:  &tls.Config{Certificates: []tls.Certificate{cert}},
		QuicConfig: &quic.Config{Versions: []quic.VersionNumber{quic.Version1}},
	}
	fmt.Printf("h3 port %d\n", pc.LocalAddr().(*net.UDPAddr).Port)
	if err := h3.Serve(pc); err != nil {
		fmt.Println("serve:", err)
	}
}

func serve(w http.ResponseWriter, r *http.Request) {
	fmt.Printf("request %s %s from %s\n", r.Method, r.URL.Path, r.RemoteAddr)
	if r.Method != http.MethodPost {
		io.WriteString(w, "hello over h3 "+r.Header.Get("X-Probe"))
		return
	}
	w.WriteHeader(http.StatusOK)
	flusher := w.(http.Flusher)
	flusher.Flush()
	buf := make([]byte, 32*1024)
	for {
		n, err := r.Body.Read(buf)
		if n > 0 {
			if _, werr := w.Write(buf[:n]); werr != nil {
				return
			}
			flusher.Flush()
		}
		if err != nil {
			return
		}
	}
}
