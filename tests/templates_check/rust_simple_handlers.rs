// Drives the handlers of a project generated from rust-simple through the stand-in library.
// Compiled into a harness crate that includes the generated src/lib.rs.

use quorix_rs::{run, Entry, Event, Request, Response, ReturnValue};

fn register_all() {
    super::internal_request_recv();
    super::backend_request();
    super::backend_response();
    super::deliver();
}

fn recv(method: &str, url: &str, headers: &[(&str, &str)]) -> Result<Option<ReturnValue>, String> {
    register_all();
    let mut req = Request::new(method, url);
    for (name, value) in headers {
        req.add_header(*name, *value);
    }
    run(Entry::RequestRecv, Event::new(Some(req), None)).expect("request_recv registered")
}

fn synthetic(result: Result<Option<ReturnValue>, String>) -> Response {
    match result {
        Ok(Some(ReturnValue::Response(resp))) => resp,
        other => panic!("expected a synthetic response, got {:?}", other),
    }
}

fn text_body(resp: &Response) -> Option<String> {
    resp.transformed_body(b"from the backend".to_vec())
        .map(|b| String::from_utf8(b).unwrap())
}

fn synth_headers() -> Vec<(String, String)> {
    vec![
        ("X-Response".to_string(), "Synth Response".to_string()),
        (
            "Content-Type".to_string(),
            "text/plain; charset=UTF-8".to_string(),
        ),
    ]
}

#[test]
fn synth_get_with_test_header_greets() {
    for (value, method) in [("world", "GET"), ("a \"quoted\" value", "GET")] {
        let resp = synthetic(recv(method, "/synth", &[("Test", value)]));
        let status = resp.status().expect("status header");
        assert_eq!(status.code(), 200);
        assert_eq!(status.reason(), Some("OK"));
        assert_eq!(resp.headers(), synth_headers().as_slice());
        assert_eq!(
            text_body(&resp),
            Some(format!("Hello, {}, you send me a {}", value, method))
        );
    }
}

#[test]
fn synth_get_without_test_header_is_bare_400() {
    let resp = synthetic(recv("GET", "/synth", &[("Other", "x")]));
    let status = resp.status().expect("status header");
    assert_eq!(status.code(), 400);
    assert_eq!(status.reason(), None);
    assert!(resp.headers().is_empty());
    assert_eq!(text_body(&resp), None);
}

#[test]
fn synth_other_methods_are_refused_with_405() {
    for method in ["POST", "HEAD", "get"] {
        let resp = synthetic(recv(method, "/synth", &[("Test", "x")]));
        let status = resp.status().expect("status header");
        assert_eq!(
            (status.code(), status.reason()),
            (405, None),
            "method {}",
            method
        );
        assert_eq!(resp.headers(), synth_headers().as_slice());
        assert_eq!(text_body(&resp), Some("Method not allowed".to_string()));
    }
}

#[test]
fn failinrecv_fails() {
    match recv("GET", "/failinrecv", &[]) {
        Err(text) => assert_eq!(text, "Fail"),
        other => panic!("expected a failure, got {:?}", other),
    }
}

#[test]
fn other_urls_go_to_the_backend_with_a_header() {
    // Only exact matches are special: near misses must reach the backend too.
    for url in ["/", "/synth/", "/synth?x=1", "/failinrecv2", "/SYNTH"] {
        match recv("GET", url, &[("Test", "x")]) {
            Ok(Some(ReturnValue::Request(req))) => {
                assert_eq!(req.get_url(), url);
                assert_eq!(
                    req.get_header("X-AddedToRequestInRecv"),
                    Some("In receive request".to_string())
                );
                assert_eq!(req.get_header("Test"), Some("x".to_string()));
                assert_eq!(req.cached_body_bytes(), 512000);
            }
            other => panic!("{}: expected the request, got {:?}", url, other),
        }
    }
}

#[test]
fn backend_request_passes_unchanged() {
    register_all();
    let event = Event::new(Some(Request::new("GET", "/")), None);
    assert!(matches!(run(Entry::BackendRequest, event), Some(Ok(None))));
}

#[test]
fn backend_response_and_deliver_add_their_header() {
    register_all();
    let cases = [
        (
            Entry::BackendResponse,
            "X-BEResponse",
            "Added in backend_response",
        ),
        (Entry::ResponseDeliver, "X-Deliver", "Added in deliver"),
    ];
    for (entry, name, value) in cases {
        let mut backend = Response::new(None);
        backend.add_header("Server", "origin");
        let event = Event::new(Some(Request::new("GET", "/")), Some(backend));
        match run(entry, event) {
            Some(Ok(Some(ReturnValue::Response(resp)))) => {
                assert_eq!(
                    resp.headers(),
                    &[
                        ("Server".to_string(), "origin".to_string()),
                        (name.to_string(), value.to_string())
                    ]
                );
            }
            other => panic!("{:?}: expected the response, got {:?}", entry, other),
        }
    }
}
