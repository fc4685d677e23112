// kcppeer: a KCP peer built on kcp-go for the interoperability tests and benchmarks.
//
// It either listens or dials, applies the low-latency stream settings, and runs one
// operation per session:
//
//	echo      writes back whatever it reads, until the session fails or idles
//	send N    writes N bytes of the shared pattern, then waits for a one-byte receipt
//	recv N    reads and checks N bytes of the pattern, then writes the receipt
//
// The dialler speaks first: one hello byte, which the accepting side reads and drops,
// because a listener learns of a session only from its first datagram.
// Results go to stdout, one line each: "LISTEN addr", "OK op bytes ms cpu_ms",
// "ERROR text".
package main

import (
	"flag"
	"fmt"
	"io"
	"os"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

const (
	hello   = 'H'
	receipt = 'K'
	sockBuf = 4 << 20
)

var (
	listenAddr = flag.String("listen", "", "listen on this UDP address")
	dialAddr   = flag.String("dial", "", "dial this UDP address")
	mode       = flag.String("mode", "echo", "echo, send or recv")
	size       = flag.Int64("bytes", 1<<20, "bytes to send or receive")
	idle       = flag.Duration("idle", 30*time.Second, "give up on a silent session after this")
	linger     = flag.Duration("linger", 3*time.Second, "keep a finished receiver open so its receipt gets through")
	once       = flag.Bool("once", false, "listening: exit after the first session")
)

// patternByte is the shared test pattern: no period near any segment size.
func patternByte(i uint64) byte { return byte((i * 0x9E3779B97F4A7C15) >> 56) }

func settings(s *kcp.UDPSession) {
	s.SetMtu(1350)
	s.SetStreamMode(true)
	s.SetNoDelay(0, 40, 2, 1)
	s.SetWindowSize(1024, 1024)
}

func cpuMillis() int64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return (ru.Utime.Nano() + ru.Stime.Nano()) / 1e6
}

func report(op string, n int64, start time.Time, err error) {
	if err != nil {
		fmt.Printf("ERROR %s after %d bytes: %v\n", op, n, err)
		return
	}
	fmt.Printf("OK %s %d %d %d\n", op, n, time.Since(start).Milliseconds(), cpuMillis())
}

func readFull(s *kcp.UDPSession, buf []byte) error {
	s.SetReadDeadline(time.Now().Add(*idle))
	_, err := io.ReadFull(s, buf)
	return err
}

func echo(s *kcp.UDPSession) {
	start := time.Now()
	buf := make([]byte, 65536)
	var total int64
	for {
		s.SetReadDeadline(time.Now().Add(*idle))
		n, err := s.Read(buf)
		if err != nil {
			report("echo", total, start, nil)
			return
		}
		if _, err := s.Write(buf[:n]); err != nil {
			report("echo", total, start, err)
			return
		}
		total += int64(n)
	}
}

func send(s *kcp.UDPSession) {
	start := time.Now()
	buf := make([]byte, 65536)
	var sent int64
	for sent < *size {
		n := int64(len(buf))
		if *size-sent < n {
			n = *size - sent
		}
		for i := int64(0); i < n; i++ {
			buf[i] = patternByte(uint64(sent + i))
		}
		if _, err := s.Write(buf[:n]); err != nil {
			report("send", sent, start, err)
			return
		}
		sent += n
	}
	if err := readFull(s, buf[:1]); err != nil || buf[0] != receipt {
		report("send", sent, start, fmt.Errorf("no receipt: %v", err))
		return
	}
	report("send", sent, start, nil)
}

func recv(s *kcp.UDPSession) {
	start := time.Now()
	buf := make([]byte, 65536)
	var got int64
	for got < *size {
		s.SetReadDeadline(time.Now().Add(*idle))
		want := int64(len(buf))
		if *size-got < want {
			want = *size - got
		}
		n, err := s.Read(buf[:want])
		if err != nil {
			report("recv", got, start, err)
			return
		}
		for i := 0; i < n; i++ {
			if buf[i] != patternByte(uint64(got)+uint64(i)) {
				report("recv", got, start, fmt.Errorf("wrong byte at offset %d", got+int64(i)))
				return
			}
		}
		got += int64(n)
	}
	s.Write([]byte{receipt})
	report("recv", got, start, nil)
	time.Sleep(*linger)
}

func serve(s *kcp.UDPSession, dialled bool) {
	defer s.Close()
	settings(s)
	if dialled {
		s.Write([]byte{hello})
	} else {
		b := make([]byte, 1)
		if err := readFull(s, b); err != nil {
			report("hello", 0, time.Now(), err)
			return
		}
	}
	switch *mode {
	case "echo":
		echo(s)
	case "send":
		send(s)
	case "recv":
		recv(s)
	default:
		fmt.Printf("ERROR unknown mode %q\n", *mode)
	}
}

func main() {
	flag.Parse()
	switch {
	case *listenAddr != "":
		l, err := kcp.ListenWithOptions(*listenAddr, nil, 0, 0)
		if err != nil {
			fmt.Printf("ERROR listen: %v\n", err)
			os.Exit(1)
		}
		l.SetReadBuffer(sockBuf)
		l.SetWriteBuffer(sockBuf)
		fmt.Printf("LISTEN %s\n", l.Addr())
		for {
			s, err := l.AcceptKCP()
			if err != nil {
				fmt.Printf("ERROR accept: %v\n", err)
				os.Exit(1)
			}
			if *once {
				serve(s, false)
				return
			}
			go serve(s, false)
		}
	case *dialAddr != "":
		s, err := kcp.DialWithOptions(*dialAddr, nil, 0, 0)
		if err != nil {
			fmt.Printf("ERROR dial: %v\n", err)
			os.Exit(1)
		}
		s.SetReadBuffer(sockBuf)
		s.SetWriteBuffer(sockBuf)
		serve(s, true)
	default:
		fmt.Println("ERROR give -listen or -dial")
		os.Exit(2)
	}
}
