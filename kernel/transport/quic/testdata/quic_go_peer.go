// A QUIC echo server on the Go QUIC library from Debian (package
// golang-github-lucas-clemente-quic-go-dev), the tests' second independent peer: every
// bidirectional stream and every datagram comes back as it came, and 0-RTT is taken.
// Usage: quic_go_peer CERT KEY; prints "port N" once it listens on 127.0.0.1.
package main

import (
	"context"
	"crypto/tls"
	"fmt"
	"io"
	"net"
	"os"

	quic "github.com/lucas-clemente/quic-go"
)

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		fmt.Println("certificate:", err)
		os.Exit(1)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}}
	conf := &quic.Config{
		EnableDatagrams: true,
		Versions:        []quic.VersionNumber{quic.Version1},
	}
	ln, err := quic.ListenAddrEarly("127.0.0.1:0", tlsConf, conf)
	if err != nil {
		fmt.Println("listen:", err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", ln.Addr().(*net.UDPAddr).Port)
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(conn)
	}
}

func serve(conn quic.EarlyConnection) {
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			if err := conn.SendMessage(m); err != nil {
				return
			}
		}
	}()
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			io.Copy(s, s)
			s.Close()
		}()
	}
}
