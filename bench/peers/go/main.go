// The relay's whole job written with Go's standard library, as a peer for the benchmark: the
// settings and deployment lookups through the lookup stand-in (an HTTP proxy, as for the
// service), then the speech request relayed to the chosen deployment, every read flushed at once.
package main

import (
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/url"
	"os"
	"strings"
	"time"
)

const packagePrefix = "cloud.ondrel.kovra."

type settingsRecord struct {
	Config struct {
		TTSEngine struct {
			PackageID    string `json:"packageId"`
			DeploymentID string `json:"deploymentId"`
		} `json:"ttsEngine"`
		AudioFeatures struct {
			ReadAloud *bool `json:"readAloud"`
		} `json:"audioFeatures"`
	} `json:"config"`
}

type deployment struct {
	ID            string `json:"id"`
	Status        string `json:"status"`
	APIURL        string `json:"apiUrl"`
	APIKey        string `json:"apiKey"`
	Accessible    *bool  `json:"accessible"`
	APIAccessible *bool  `json:"apiAccessible"`
}

type relay struct {
	box     string
	lookups *http.Client
	model   *http.Transport
}

// Hop-by-hop fields stay on their own connection.
var hopByHop = map[string]bool{"Connection": true, "Proxy-Connection": true, "Keep-Alive": true,
	"Proxy-Authenticate": true, "Proxy-Authorization": true, "Te": true, "Trailer": true,
	"Transfer-Encoding": true, "Upgrade": true}

func (p *relay) fetch(ctx context.Context, rawURL, header, value string, into any) (int, error) {
	q, err := http.NewRequestWithContext(ctx, http.MethodGet, rawURL, nil)
	if err != nil {
		return 0, err
	}
	q.Header.Set(header, value)
	res, err := p.lookups.Do(q)
	if err != nil {
		return 0, err
	}
	defer res.Body.Close()
	if res.StatusCode != http.StatusOK {
		io.Copy(io.Discard, io.LimitReader(res.Body, 64<<10))
		return res.StatusCode, fmt.Errorf("status %d", res.StatusCode)
	}
	return res.StatusCode, json.NewDecoder(io.LimitReader(res.Body, 1<<20)).Decode(into)
}

func (p *relay) settingsURL(uid string) string {
	scope, _ := json.Marshal(p.box + "::" + uid)
	selector := `{"key":"setting","scope":` + string(scope) + `}`
	return "http://config-db.lumasong.ondrel.internal/_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=" +
		url.QueryEscape(uid) + "&limit=1&selector=" + url.QueryEscape(selector)
}

func validSubdomain(s string) bool {
	if s == "" {
		return false
	}
	for _, c := range s {
		if !(c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == '-') {
			return false
		}
	}
	return true
}

func (p *relay) choose(ctx context.Context, r *http.Request) (*deployment, int) {
	uid := r.Header.Get("X-Vq-User-Id")
	if uid == "" {
		return nil, http.StatusUnauthorized
	}
	var settings []settingsRecord
	if _, err := p.fetch(ctx, p.settingsURL(uid), "X-Vq-User-Id", uid, &settings); err != nil {
		return nil, http.StatusBadGateway
	}
	if len(settings) == 0 || settings[0].Config.TTSEngine.DeploymentID == "" {
		return nil, http.StatusConflict
	}
	cfg := settings[0].Config
	if cfg.AudioFeatures.ReadAloud != nil && !*cfg.AudioFeatures.ReadAloud {
		return nil, http.StatusForbidden
	}
	sub := strings.TrimPrefix(cfg.TTSEngine.PackageID, packagePrefix)
	if !strings.HasPrefix(cfg.TTSEngine.PackageID, packagePrefix) || !validSubdomain(sub) {
		return nil, http.StatusConflict
	}
	ticket := r.Header.Get("X-Vq-User-Ticket")
	if ticket == "" {
		return nil, http.StatusServiceUnavailable
	}
	var list []deployment
	if _, err := p.fetch(ctx, "http://kovra-"+sub+".apps.ondrel.internal/api/v1/deployments",
		"X-Vq-User-Ticket", ticket, &list); err != nil {
		return nil, http.StatusBadGateway
	}
	for i := range list {
		d := &list[i]
		if d.ID != cfg.TTSEngine.DeploymentID {
			continue
		}
		ready := d.Status == "succeeded" && (d.Accessible == nil || *d.Accessible) &&
			(d.APIAccessible == nil || *d.APIAccessible)
		if !ready {
			return nil, http.StatusConflict
		}
		return d, 0
	}
	return nil, http.StatusNotFound
}

func (p *relay) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/audio-api/speech" || r.Method != http.MethodPost {
		http.Error(w, "not found", http.StatusNotFound)
		return
	}
	ctx := r.Context()
	d, refusal := p.choose(ctx, r)
	if d == nil {
		http.Error(w, "refused", refusal)
		return
	}
	q, err := http.NewRequestWithContext(ctx, http.MethodPost, strings.TrimSuffix(d.APIURL, "/")+"/audio/speech", r.Body)
	if err != nil {
		http.Error(w, "bad apiUrl", http.StatusBadGateway)
		return
	}
	// The model sees none of the browser's headers, as with the service.
	q.ContentLength = r.ContentLength
	q.Header.Set("Content-Type", "application/json")
	if d.APIKey != "" {
		q.Header.Set("Authorization", "Bearer "+d.APIKey)
	}
	res, err := p.model.RoundTrip(q)
	if err != nil {
		http.Error(w, "model unreachable", http.StatusBadGateway)
		return
	}
	defer res.Body.Close()
	for k, vs := range res.Header {
		if !hopByHop[k] {
			w.Header()[k] = vs
		}
	}
	w.WriteHeader(res.StatusCode)
	flusher, _ := w.(http.Flusher)
	buf := make([]byte, 32<<10)
	for {
		n, err := res.Body.Read(buf)
		if n > 0 {
			if _, werr := w.Write(buf[:n]); werr != nil {
				return
			}
			// Audio goes out as it arrives: a stream's chunk must not wait for the next one.
			if flusher != nil {
				flusher.Flush()
			}
		}
		if err != nil {
			if err != io.EOF {
				// Cut the browser's reply short rather than end it as if whole.
				panic(http.ErrAbortHandler)
			}
			return
		}
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:8083", "address to serve on")
	proxy := flag.String("lookup-proxy", "http://127.0.0.1:9101", "HTTP proxy for the lookups")
	box := flag.String("box", "mybox.ondrel.home", "box domain in the settings scope")
	flag.Parse()
	proxyURL, err := url.Parse(*proxy)
	if err != nil {
		log.Fatalf("lookup proxy: %v", err)
	}
	dialer := &net.Dialer{Timeout: 5 * time.Second}
	p := &relay{
		box: *box,
		lookups: &http.Client{
			Timeout: 10 * time.Second,
			Transport: &http.Transport{Proxy: http.ProxyURL(proxyURL), DialContext: dialer.DialContext,
				MaxIdleConns: 256, MaxIdleConnsPerHost: 64, IdleConnTimeout: 90 * time.Second},
		},
		// Like nginx's upstream keepalive 64.
		model: &http.Transport{Proxy: nil, DialContext: dialer.DialContext, DisableCompression: true,
			MaxIdleConns: 256, MaxIdleConnsPerHost: 64, IdleConnTimeout: 90 * time.Second,
			ResponseHeaderTimeout: 30 * time.Second},
	}
	srv := &http.Server{Addr: *listen, Handler: p, ReadHeaderTimeout: 10 * time.Second,
		ErrorLog: log.New(os.Stderr, "go-peer: ", 0)}
	log.Fatal(srv.ListenAndServe())
}
