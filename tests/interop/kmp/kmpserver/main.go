// kmpserver: a KMP server on kcp-go for the interoperability tests and benchmarks.
//
// It accepts KMP sessions, checks the opening block and its digest, answers a play
// request with a type-2 frame, streams the generated test tags (the same tags as the
// C++ test server's GenerateKmpTags), ends with a type-0 frame and waits for the
// client's closing frame.
//
// Output, one line each: "LISTEN addr", "PLAY url", "KEEPALIVE", "CLOSE",
// "DONE tags N bytes B", "ERROR text".
package main

import (
	"bufio"
	"crypto/md5"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net/url"
	"os"
	"strconv"
	"sync"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

const sockBuf = 4 << 20

var (
	listenAddr = flag.String("listen", "127.0.0.1:0", "listen on this UDP address")
	frames     = flag.Int("frames", 100, "video frames to send (each with one audio frame)")
	paced      = flag.Bool("paced", false, "send each tag when its timestamp is due")
	idle       = flag.Duration("idle", 30*time.Second, "give up on a silent session after this")
	once       = flag.Bool("once", false, "exit after the first session")
)

var out sync.Mutex

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

type tag struct {
	typ  byte
	ts   uint32
	data []byte
}

// generate makes the shared test stream: a script tag, then video tags 40 ms apart each
// followed by an audio tag 20 ms later, every byte a function of its place.
func generate(n int) []tag {
	tags := []tag{}
	script := make([]byte, 32)
	for j := range script {
		script[j] = byte('a' + j%26)
	}
	tags = append(tags, tag{18, 0, script})
	for i := 0; i < n; i++ {
		key := i%50 == 0
		size := 3000 + (i*37)%2000
		if key {
			size = 20000
		}
		video := make([]byte, size)
		for j := 5; j < size; j++ {
			video[j] = byte(i*7 + j*13)
		}
		video[0] = 0x27
		if key {
			video[0] = 0x17
		}
		video[1] = 1
		tags = append(tags, tag{9, uint32(i * 40), video})
		audio := make([]byte, 200+i%100)
		for j := 2; j < len(audio); j++ {
			audio[j] = byte(i*11 + j*5)
		}
		audio[0] = 0xAF
		audio[1] = 1
		tags = append(tags, tag{8, uint32(i*40 + 20), audio})
	}
	return tags
}

// frame lays a tag out as FLV: 11-byte header, data, previous tag size.
func frame(t tag) []byte {
	b := make([]byte, 11+len(t.data)+4)
	b[0] = t.typ
	n := len(t.data)
	b[1], b[2], b[3] = byte(n>>16), byte(n>>8), byte(n)
	b[4], b[5], b[6], b[7] = byte(t.ts>>16), byte(t.ts>>8), byte(t.ts), byte(t.ts>>24)
	copy(b[11:], t.data)
	binary.BigEndian.PutUint32(b[11+n:], uint32(n+11))
	return b
}

func readTag(r io.Reader) (tag, error) {
	var h [11]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return tag{}, err
	}
	n := int(h[1])<<16 | int(h[2])<<8 | int(h[3])
	t := tag{typ: h[0], ts: uint32(h[7])<<24 | uint32(h[4])<<16 | uint32(h[5])<<8 | uint32(h[6])}
	t.data = make([]byte, n)
	if _, err := io.ReadFull(r, t.data); err != nil {
		return t, err
	}
	var p [4]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return t, err
	}
	if binary.BigEndian.Uint32(p[:]) != uint32(n+11) {
		return t, fmt.Errorf("bad previous tag size")
	}
	return t, nil
}

func digestPrefix() string {
	if p, ok := os.LookupEnv("PACELENS_KMP_DIGEST_PREFIX"); ok {
		return p
	}
	return "kmp01"
}

func serve(s *kcp.UDPSession, tags []tag, done chan struct{}) {
	defer close(done)
	defer s.Close()
	s.SetMtu(1350)
	s.SetStreamMode(true)
	s.SetNoDelay(0, 40, 2, 1)
	s.SetWindowSize(1024, 1024)
	r := bufio.NewReaderSize(s, 4096)

	s.SetReadDeadline(time.Now().Add(*idle))
	var block [46]byte
	if _, err := io.ReadFull(r, block[:]); err != nil {
		say("ERROR opening block: %v", err)
		return
	}
	req, err := readTag(r)
	if err != nil {
		say("ERROR request: %v", err)
		return
	}
	u, err := url.Parse(string(req.data))
	path := ""
	if err == nil {
		path = u.Path
	}
	created := int64(binary.BigEndian.Uint64(block[6:14]))
	sum := md5.Sum([]byte(digestPrefix() + strconv.FormatInt(created, 10) + "-" + path))
	if string(block[:6]) != "KMP!\x00\x01" || string(block[14:]) != hex.EncodeToString(sum[:]) {
		s.Write(frame(tag{1, 0, []byte("bad digest")}))
		say("ERROR bad digest")
		time.Sleep(500 * time.Millisecond)
		return
	}
	if req.typ != 3 {
		s.Write(frame(tag{1, 0, []byte("only play is served")}))
		say("ERROR request type %d", req.typ)
		time.Sleep(500 * time.Millisecond)
		return
	}
	say("PLAY %s", string(req.data))

	closed := make(chan struct{})
	go func() {
		defer close(closed)
		for {
			s.SetReadDeadline(time.Now().Add(*idle))
			t, err := readTag(r)
			if err != nil {
				return
			}
			switch t.typ {
			case 5:
				say("KEEPALIVE")
			case 0:
				say("CLOSE")
				return
			}
		}
	}()

	var sent, bytes int64
	write := func(b []byte) bool {
		if _, err := s.Write(b); err != nil {
			say("ERROR write: %v", err)
			return false
		}
		bytes += int64(len(b))
		return true
	}
	if !write(frame(tag{2, 0, nil})) {
		return
	}
	start := time.Now()
	batch := []byte{}
	for _, t := range tags {
		if *paced {
			time.Sleep(time.Until(start.Add(time.Duration(t.ts) * time.Millisecond)))
		}
		batch = append(batch, frame(t)...)
		sent++
		if *paced || len(batch) >= 64<<10 {
			if !write(batch) {
				return
			}
			batch = batch[:0]
		}
	}
	batch = append(batch, frame(tag{0, 0, nil})...)
	if !write(batch) {
		return
	}
	select {
	case <-closed:
	case <-time.After(*idle):
	}
	say("DONE tags %d bytes %d", sent, bytes)
}

func main() {
	flag.Parse()
	tags := generate(*frames)
	l, err := kcp.ListenWithOptions(*listenAddr, nil, 0, 0)
	if err != nil {
		say("ERROR listen: %v", err)
		os.Exit(1)
	}
	l.SetReadBuffer(sockBuf)
	l.SetWriteBuffer(sockBuf)
	say("LISTEN %s", l.Addr())
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			say("ERROR accept: %v", err)
			os.Exit(1)
		}
		done := make(chan struct{})
		go serve(s, tags, done)
		if *once {
			<-done
			return
		}
	}
}
