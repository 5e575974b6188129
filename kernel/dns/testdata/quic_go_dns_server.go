// DNS over QUIC (RFC 9250) and DNS over HTTPS over HTTP/3 (RFC 8484) on the Go QUIC library
// from Debian (package golang-github-lucas-clemente-quic-go-dev, with its http3 package): the
// DNS tests' independent server. Each query goes on unchanged to an upstream over UDP, and its
// answer comes back as it came.
// Usage: quic_go_dns_server CERT KEY UPSTREAM; prints "doq port N" and "doh3 port N" once it
// listens on 127.0.0.1, and "doq query" or "doh3 query" for each query it forwarded.
package main

import (
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

var upstream string

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		fmt.Println("certificate:", err)
		os.Exit(1)
	}
	upstream = os.Args[3]

	doq, err := quic.ListenAddr("127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"doq"}},
		&quic.Config{Versions: []quic.VersionNumber{quic.Version1}})
	if err != nil {
		fmt.Println("listen:", err)
		os.Exit(1)
	}
	fmt.Printf("doq port %d\n", doq.Addr().(*net.UDPAddr).Port)

	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		fmt.Println("listen:", err)
		os.Exit(1)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/dns-query", serveDoH)
	h3 := &http3.Server{
		Handler:    mux,
		TLSConfig:  &tls.Config{Certificates: []tls.Certificate{cert}},
		QuicConfig: &quic.Config{Versions: []quic.VersionNumber{quic.Version1}},
	}
	fmt.Printf("doh3 port %d\n", pc.LocalAddr().(*net.UDPAddr).Port)
	go h3.Serve(pc)

	for {
		conn, err := doq.Accept(context.Background())
		if err != nil {
			return
		}
		go serveDoQ(conn)
	}
}

// forward sends a query to the upstream and returns its answer.
func forward(query []byte) ([]byte, error) {
	c, err := net.Dial("udp", upstream)
	if err != nil {
		return nil, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(3 * time.Second))
	if _, err := c.Write(query); err != nil {
		return nil, err
	}
	buf := make([]byte, 65535)
	n, err := c.Read(buf)
	if err != nil {
		return nil, err
	}
	return buf[:n], nil
}

// One query per stream, after a two-byte length; the answer the same way, then FIN.
func serveDoQ(conn quic.Connection) {
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			defer s.Close()
			in, err := io.ReadAll(s)
			if err != nil || len(in) < 2 || int(binary.BigEndian.Uint16(in)) != len(in)-2 {
				s.CancelWrite(2) // DOQ_PROTOCOL_ERROR
				return
			}
			fmt.Println("doq query")
			answer, err := forward(in[2:])
			if err != nil {
				s.CancelWrite(1) // DOQ_INTERNAL_ERROR
				return
			}
			out := binary.BigEndian.AppendUint16(nil, uint16(len(answer)))
			s.Write(append(out, answer...))
		}()
	}
}

// GET with the query in "dns", or POST with it as the body.
func serveDoH(w http.ResponseWriter, r *http.Request) {
	var query []byte
	var err error
	if r.Method == http.MethodPost {
		query, err = io.ReadAll(r.Body)
	} else {
		query, err = base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
	}
	if err != nil || len(query) == 0 {
		http.Error(w, "bad query", http.StatusBadRequest)
		return
	}
	fmt.Println("doh3 query")
	answer, err := forward(query)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadGateway)
		return
	}
	w.Header().Set("Content-Type", "application/dns-message")
	w.Write(answer)
}
