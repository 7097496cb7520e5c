-- wrk script of bench/api-load.sh: POST /version/check with a Check body.
wrk.method = "POST"
wrk.body = '{"StoreType":1,"Version":"1.0.0"}'
wrk.headers["Content-Type"] = "application/json"
